// A Robot Framework job for the generator: an archive that holds only "output.xml", in the
// layout Robot Framework 6 writes (schema version 4): one file suite whose tests run a
// documented setup keyword, documented library keywords with messages and one undocumented
// keyword; one test fails and one is skipped when there are enough tests.
#pragma once

#include "jobgen.hpp"

namespace tesmar::testsupport {

struct RobotJobOptions {
    int tests = 5;
    int keywords_per_test = 3;  // documented keywords besides the setup
};

// `files` holds "output.xml"; `document` is null (write it with robot_archive_contents()).
JobFixture make_robot_job(const RobotJobOptions& options = {});

// What write_zip and write_tree take for a Robot job: its files only, no results files.
ArchiveContents robot_archive_contents();

}  // namespace tesmar::testsupport
