/* The allocator's own figures of a process, for the soak benchmark: loaded
 * into netproxy with LD_PRELOAD, it writes one line to standard error every
 * ZLV_HEAP_SAMPLE_SECONDS seconds (default 60):
 *   heap: <seconds> s in use <bytes>, free <bytes>, mapped <bytes>
 * Memory in use that grows with the flows carried is memory kept; a resident
 * size that grows while the memory in use stays flat is the allocator's
 * fragmentation. */
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void* Sample(void* arg) {
  const unsigned every = (unsigned)(size_t)arg;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    sleep(every);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct mallinfo2 m = mallinfo2();
    dprintf(STDERR_FILENO, "heap: %ld s in use %zu, free %zu, mapped %zu\n", (long)(now.tv_sec - start.tv_sec),
            m.uordblks + m.hblkhd, m.fordblks, m.hblkhd);
  }
  return NULL;
}

__attribute__((constructor)) static void StartSampling(void) {
  const char* v = getenv("ZLV_HEAP_SAMPLE_SECONDS");
  const int every = v != NULL && atoi(v) > 0 ? atoi(v) : 60;
  pthread_t t;
  if (pthread_create(&t, NULL, Sample, (void*)(size_t)every) == 0) pthread_detach(t);
}
