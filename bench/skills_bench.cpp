// Listing skills and switching one on and off, with many skills: N skill
// folders under one harness, and a second harness whose skills folder is a
// link to the first (so every skill is reached twice and merged). Goal: 5,000
// skills listed in under 0.2 s, and the switch as fast (it lists twice: to
// check the folder, and to answer). The home folder is a temporary one.
//
//   skills_bench [benchmark flags]      (Arg is the number of skills)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "skills/skills.h"

namespace {

namespace fs = std::filesystem;
using namespace qm::skills;

class Home {
 public:
  explicit Home(size_t skills) {
    std::string pattern = (fs::temp_directory_path() / "quillmere-skills-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    const fs::path agents = root_ / ".agents/skills";
    fs::create_directories(agents);
    for (size_t i = 0; i < skills; ++i) {
      const std::string name = "skill-" + std::to_string(i);
      fs::create_directory(agents / name);
      std::ofstream(agents / name / "SKILL.md") << "---\nname: " << name << "\ndescription: Does thing number " << i
                                                 << " when asked.\n---\n\n# " << name << "\n";
    }
    fs::create_directories(root_ / ".claude");
    fs::create_directory_symlink(agents, root_ / ".claude/skills");
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

void BM_ListSkills(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Home home(n);
  for (auto _ : state) {
    auto entries = list_skills(home.path());
    if (entries.size() != n || entries.front().linked_from.size() != 1) {
      state.SkipWithError("wrong listing");
      return;
    }
    benchmark::DoNotOptimize(entries);
  }
}

// One switch as the command does it: the check, then the listing it answers with.
void BM_SetSkillEnabled(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Home home(n);
  const fs::path dir = home.path() / ".claude/skills/skill-7";
  bool enabled = false;
  for (auto _ : state) {
    if (!set_skill_enabled(home.path(), dir, enabled)) {
      state.SkipWithError("the switch failed");
      return;
    }
    auto entries = list_skills(home.path());
    benchmark::DoNotOptimize(entries);
    enabled = !enabled;
  }
}

BENCHMARK(BM_ListSkills)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetSkillEnabled)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
