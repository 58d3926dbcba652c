// A host may load and unload the module many times in one process: each
// unload must give back what the load took, the C++ runtime inside the
// module included.
#include <malloc.h>

#include "module_fixture.h"

namespace brackenfold_test {
namespace {

class UnloadTest : public ModuleTest {
  protected:
    // One load of the library as a host drives it, then its unload.
    void Cycle() {
        LoadLibrary();
        CallLoad();
        CallOpen();
        SendWrite(
            "<Kelm><SoftTriggers ID=\"2097152\"><Input Number=\"3\" Alarm=\"1\" />"
            "</SoftTriggers></Kelm>");
        CallClose();
        UnloadReply reply;
        EXPECT_EQ(module_->Unload(nullptr, &reply), 0);
        UnloadLibrary();
        ClearMessages();
    }
};

TEST_F(UnloadTest, HeapStaysFlatOverLoadUnloadCycles) {
#if BRACKENFOLD_SANITIZED
    GTEST_SKIP() << "the sanitizers replace malloc, so mallinfo2 does not see the module's heap";
#endif
    constexpr int Cycles = 200;
    // The first cycles grow what the test itself keeps (the recorder, the
    // loader's strings) to their working size.
    for (int i = 0; i < 5; ++i) Cycle();
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < Cycles; ++i) Cycle();
    const size_t after = mallinfo2().uordblks;
    const double perCycle = (static_cast<double>(after) - static_cast<double>(before)) / Cycles;
    RecordProperty("heap_bytes_per_cycle", static_cast<int>(perCycle));
    EXPECT_LT(perCycle, 1024.0) << "heap in use grew from " << before << " to " << after
                                << " bytes over " << Cycles << " cycles";
}

}  // namespace
}  // namespace brackenfold_test
