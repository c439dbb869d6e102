// Entry point of zlvadmin, the administrator's command-line tool.
#include "admin/zlvadmin.h"

int main(int argc, char** argv) { return CZlvAdmin::Main(argc, argv); }
