/* Broken hardware modules for the loader's error paths. */
#include <hardware/hardware.h>

#if defined(FAKE_WRONG_TAG)
struct hw_module_t HMI = {0x12345678u, 1, 0, "lights", "fake", "tests", 0, 0, {0}};
#elif defined(FAKE_WRONG_ID)
struct hw_module_t HMI = {HARDWARE_MODULE_TAG, 1, 0, "vibrator", "fake", "tests", 0, 0, {0}};
#else
int not_a_descriptor = 1;
#endif
