/*
 * Entry point; it runs the application inside the platform's main-thread guard.
 */
#include "run_app.h"
#include "platform/stop.h"

int main() {
  platform::run_guarded_on_main([] { run_app(); });
  return 0;
}
