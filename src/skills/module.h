#pragma once
#include "framework/module.h"

namespace qm::skills {

// Agent skills under the home folder: skills_list, skills_roots,
// skills_set_enabled and skills_create.
fw::Module skills_module();

}  // namespace qm::skills
