#pragma once
// Under ThreadSanitizer, where the reports of the programs a test starts go:
// a folder of the test's own, named as log_path in the TSAN_OPTIONS each
// child gets; the service hands it on to its session helper, whose own
// output goes nowhere. A report is written when the race is seen, so a
// child killed later still leaves it. Each report found fails the test.
// In any other build this does nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kesto::host::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderRaceChecker = true;
#else
inline constexpr bool kUnderRaceChecker = false;
#endif

class RaceReports {
  public:
    explicit RaceReports(std::filesystem::path folder) : folder_(std::move(folder)) {
        if (!kUnderRaceChecker)
            return;
        std::filesystem::create_directories(folder_);
        // The options' parser splits at these, quotes or not.
        EXPECT_EQ(folder_.string().find_first_of(" ,:\t\n"), std::string::npos) << folder_;
    }

    // What a child's environment takes: the test's own options (the
    // suppressions) with the reports sent here. Empty outside the checker.
    std::vector<std::string> environment() const {
        if (!kUnderRaceChecker)
            return {};
        const char* own = std::getenv("TSAN_OPTIONS");
        return {std::string("TSAN_OPTIONS=") + (own ? own : "") + " log_path=" + prefix()};
    }
    // The log_path the children are given.
    std::string prefix() const { return (folder_ / "report").string(); }

    // A failure for each report written since the last look, which it shows.
    void expect_none() {
        if (!kUnderRaceChecker)
            return;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            ADD_FAILURE() << "ThreadSanitizer in a child (" << entry.path().filename().string()
                          << "):\n"
                          << text;
            std::filesystem::remove(entry.path(), ec);
        }
    }

  private:
    std::filesystem::path folder_;
};

// For programs that a test starts without a folder of its own: one folder
// for the run of the test program, removed at its end.
inline RaceReports& program_race_reports() {
    struct Folder {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("kesto-races-" + std::to_string(::getpid()));
        RaceReports reports{path};
        ~Folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static Folder folder;
    return folder.reports;
}

}  // namespace kesto::host::testing
