#include "testing/module.h"

#include "terminal/session_observers.h"
#include "testing/test_output.h"

namespace qm::testing {

fw::Module testing_module() {
  return {
      .name = "testing",
      .on_start =
          [](const fw::StartInputs&) {
            terminal::set_output_observer_factory(
                [](const std::string& id) -> std::shared_ptr<terminal::OutputObserver> { return TestOutput::create(id); });
          },
  };
}

}  // namespace qm::testing
