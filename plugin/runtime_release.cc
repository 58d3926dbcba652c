// Linked only into the shipped module, which carries its own copy of the C++
// runtime: that runtime allocates its exception emergency pool when the
// library is loaded and never frees it, so without this every load and
// unload of the module in one host process would leave the pool behind.
namespace __gnu_cxx {
// The runtime's own release of the pool (what glibc calls at exit under
// memory checkers).
void __freeres();
}  // namespace __gnu_cxx

namespace {

// Runs when the library is unloaded, after the instance is destroyed. No
// exception is thrown in the module after this, so the pool is not needed.
__attribute__((destructor)) void ReleaseRuntimePool() { __gnu_cxx::__freeres(); }

}  // namespace
