// Alerts shown to the user who runs the setup program: a title, a text and a
// row of buttons, the first of them the default.
#pragma once

#include <string>
#include <vector>

namespace zlv::platform {

// Shows the alert and waits for a choice; returns the index of the chosen button.
size_t ShowAlert(const std::string& title, const std::string& text, const std::vector<std::string>& buttons);

}  // namespace zlv::platform
