/*
 * Starts the optional worker pool and shuts both pools down.
 */
#include "platform/runtime.hpp"

namespace halvane {

Runtime::Runtime(Tasks tasks) {
  if (tasks == Tasks::kWorkerThreads) workers_.emplace(kWorkerThreads);
}

Runtime::~Runtime() {
  // Both pools are stopped before either join, so neither wait is prolonged by queued work.
  if (workers_) workers_->stop();
  blocking_.stop();
  if (workers_) workers_->join();
  blocking_.join();
}

}  // namespace halvane
