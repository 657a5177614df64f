// Collects the lease-check violations (common/lease_check.hpp) reported while it lives, in place
// of the abort of debug builds: for tests that break the rules on purpose, or that check them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/lease_check.hpp"

namespace zub::test_support {

class LeaseViolations {
 public:
  LeaseViolations()
      : former_(lease_check::set_violation_handler([this](const std::string& text) {
          std::lock_guard lock(mutex_);
          seen_.push_back(text);
        })) {}
  ~LeaseViolations() { lease_check::set_violation_handler(std::move(former_)); }
  LeaseViolations(const LeaseViolations&) = delete;
  LeaseViolations& operator=(const LeaseViolations&) = delete;

  // The violations reported so far, and forgets them.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
  lease_check::Handler former_;
};

}  // namespace zub::test_support
