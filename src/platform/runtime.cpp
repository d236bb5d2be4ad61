#include "platform/runtime.hpp"

namespace halvane {

Runtime::Runtime() = default;

Runtime::~Runtime() {
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

}  // namespace halvane
