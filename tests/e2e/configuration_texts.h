// Configuration files as the module writes them, and updates, that several
// end-to-end tests share.
#ifndef BRACKENFOLD_TESTS_E2E_CONFIGURATION_TEXTS_H
#define BRACKENFOLD_TESTS_E2E_CONFIGURATION_TEXTS_H

namespace brackenfold_test {

// Soft trigger 1 "Door" alone, as the module saves it.
inline constexpr const char* DoorFile =
    "<?xml ?>\n"
    "<Kelm Delta=\"0\">\n"
    "    <SoftTriggers ID=\"2097152\">\n"
    "        <Input Number=\"1\" Name=\"Door\" />\n"
    "    </SoftTriggers>\n"
    "    <TimeTriggers ID=\"2097152\" />\n"
    "</Kelm>\n";

// An update that adds soft trigger 7 "Gate".
inline constexpr const char* AddGate =
    "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"7\" Name=\"Gate\" "
    "/></SoftTriggers></Kelm>";

}  // namespace brackenfold_test

#endif
