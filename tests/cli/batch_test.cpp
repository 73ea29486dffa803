// Batches through the rasterin command: output names in a directory,
// directories walked with -r, lists from --files-from, shards, worker
// processes (output order and failures), resumable runs and the progress
// line, which appears only on a terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>

#include <algorithm>
#include <set>

#include "cli_fixture.h"

namespace {

using namespace clitest;

std::vector<uint8_t> TwoPageTiff() {
  tt::TiffBuilder b;
  Page(b, 3, 2, 1, 1);
  Page(b, 4, 3, 3, 2);
  return b.Build();
}

std::vector<std::string> FilesOfJsonLines(const std::string& out) {
  std::vector<std::string> files;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const nlohmann::json j = nlohmann::json::parse(out.substr(at, end - at), nullptr, false);
    files.push_back(j.is_object() ? j["file"].get<std::string>() : "(not an object)");
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return files;
}

std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) names.push_back(e.path().lexically_relative(dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(CliTest, BatchOutputNames) {
  const fs::path a = Write("a.tif", TwoPageTiff());
  const fs::path b = Write("b.tiff", SimpleTiff(5, 4));

  const CliRun all = Run({"convert", a, b, "-o", dir_ / "all", "--all", "--name", "%n-p%03d"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_EQ(FilesIn(dir_ / "all"), (std::vector<std::string>{"a-p001.png", "a-p002.png", "b-p001.png"}));
  EXPECT_EQ(ReadPng(dir_ / "all" / "b-p001.png").pixels, Pixels(5, 4, 1));
  EXPECT_EQ(ReadPng(dir_ / "all" / "a-p002.png").channels, 3u);

  // One page per input by default, named after the input; --format picks
  // the extension.
  ASSERT_EQ(Run({"convert", a, b, "-o", dir_ / "pam", "--format", "pam"}).exitCode, 0);
  EXPECT_EQ(FilesIn(dir_ / "pam"), (std::vector<std::string>{"a.pam", "b.pam"}));

  // --page N of every input; an input without that page fails alone.
  const CliRun second = Run({"convert", a, b, "-o", dir_ / "second", "--page", "2"});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("b.tiff: has 1 page, no page 2"), std::string::npos) << second.err;
  EXPECT_EQ(FilesIn(dir_ / "second"), (std::vector<std::string>{"a.png"}));
  EXPECT_EQ(ReadPng(dir_ / "second" / "a.png").height, 3u);

  // Two inputs that would write one file are refused before any work.
  const fs::path x1 = Write("x/c.tif", SimpleTiff(2, 2));
  const fs::path x2 = Write("y/c.tif", SimpleTiff(2, 2));
  const CliRun clash = Run({"convert", x1, x2, "-o", dir_ / "clash"});
  EXPECT_EQ(clash.exitCode, 2);
  EXPECT_NE(clash.err.find("would both write"), std::string::npos) << clash.err;
  EXPECT_FALSE(fs::exists(dir_ / "clash"));
}

TEST_F(CliTest, DirectoriesListsAndShards) {
  Write("in/b.tif", SimpleTiff(2, 2));
  Write("in/a.tif", SimpleTiff(3, 2));
  Write("in/sub/c.TIFF", SimpleTiff(4, 2));
  Write("in/sub/d.jpg", SimpleTiff(5, 2));  // named by extension, read by content
  Write("in/sub/notes.txt", {'h', 'i'});
  const std::string in = (dir_ / "in").string();

  // Sorted by path below the directory, only image names.
  const CliRun walked = Run({"info", "-r", in, "--jsonl"});
  ASSERT_EQ(walked.exitCode, 0) << walked.err;
  const std::vector<std::string> order = {in + "/a.tif", in + "/b.tif", in + "/sub/c.TIFF", in + "/sub/d.jpg"};
  EXPECT_EQ(FilesOfJsonLines(walked.out), order);

  // convert keeps the subdirectories.
  ASSERT_EQ(Run({"convert", "-r", in, "-o", dir_ / "out"}).exitCode, 0);
  EXPECT_EQ(FilesIn(dir_ / "out"), (std::vector<std::string>{"a.png", "b.png", "sub/c.png", "sub/d.png"}));

  // A list file, blank lines ignored, taken in its own order; the same list
  // from standard input.
  std::vector<std::string> listed = {order[3], order[1], order[0], order[2], order[1]};
  std::string list;
  for (const std::string& f : listed) list += f + "\n\n";
  const fs::path listFile = Write("list.txt", std::vector<uint8_t>(list.begin(), list.end()));
  EXPECT_EQ(FilesOfJsonLines(Run({"info", "--files-from", listFile, "--jsonl"}).out), listed);
  EXPECT_EQ(FilesOfJsonLines(Run({"info", "--files-from", "-", "--jsonl"}, listFile.string()).out), listed);

  // Shards are disjoint, cover the list, and take every N-th item.
  const std::vector<std::string> first = FilesOfJsonLines(
      Run({"info", "--files-from", listFile, "--jsonl", "--shard", "1/2"}).out);
  const std::vector<std::string> second = FilesOfJsonLines(
      Run({"info", "--files-from", listFile, "--jsonl", "--shard", "2/2"}).out);
  EXPECT_EQ(first, (std::vector<std::string>{listed[0], listed[2], listed[4]}));
  EXPECT_EQ(second, (std::vector<std::string>{listed[1], listed[3]}));
  EXPECT_EQ(FilesOfJsonLines(Run({"info", "--files-from", listFile, "--jsonl", "--shard", "5/5"}).out),
            std::vector<std::string>{listed[4]});
  // A shard with nothing in it is an empty array.
  const CliRun none = Run({"info", order[0], "--json", "--shard", "2/3"});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "[]\n");
}

// Reports are written as they are made, a worker's in pieces of 64 KB:
// files 0 and 5 have reports of several pieces (300 pages), the first
// written while it runs, the other held behind the files before it.
TEST_F(CliTest, WorkersKeepOrderAndIsolateFailures) {
  tt::TiffBuilder chain;
  for (int i = 0; i < 300; ++i) Page(chain, 1 + i % 3, 1, 1, 1);
  const std::vector<uint8_t> longChain = chain.Build();
  std::vector<std::string> inputs;
  for (int i = 0; i < 10; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    name += ".tif";
    if (i == 0 || i == 5) {
      inputs.push_back(Write(name, longChain).string());
    } else if (i == 3) {
      inputs.push_back(Write(name, std::vector<uint8_t>(50, 0x42)).string());
    } else if (i == 7) {
      inputs.push_back((dir_ / "missing.tif").string());
    } else {
      inputs.push_back(Write(name, SimpleTiff(2 + i, 3)).string());
    }
  }
  std::vector<std::string> args = {"info", "--json"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  std::vector<std::string> one = args, four = args;
  one.insert(one.end(), {"--jobs", "1"});
  four.insert(four.end(), {"--jobs", "4"});
  const CliRun serial = Run(one);
  const CliRun parallel = Run(four);
  EXPECT_EQ(serial.exitCode, 1);
  EXPECT_EQ(parallel.exitCode, 1);
  EXPECT_EQ(parallel.out, serial.out);
  EXPECT_EQ(parallel.err, serial.err);
  EXPECT_EQ(CountLines(parallel.err), 2u) << parallel.err;
  EXPECT_LT(parallel.err.find("f3.tif"), parallel.err.find("missing.tif"));
  const nlohmann::json j = nlohmann::json::parse(parallel.out);
  ASSERT_EQ(j.size(), 10u);
  for (size_t i = 0; i < j.size(); ++i) {
    EXPECT_EQ(j[i]["file"], inputs[i]);
    EXPECT_EQ(j[i]["ok"], i != 3 && i != 7) << i;
    EXPECT_EQ(j[i]["pageCount"], i == 0 || i == 5 ? 300 : i == 3 || i == 7 ? 0 : 1) << i;
  }
  EXPECT_EQ(j[5]["pages"][299]["width"], 3);

  std::vector<std::string> convert = {"convert", "-o", (dir_ / "out").string(), "-j", "3"};
  convert.insert(convert.end(), inputs.begin(), inputs.end());
  const CliRun converted = Run(convert);
  EXPECT_EQ(converted.exitCode, 1);
  EXPECT_EQ(FilesIn(dir_ / "out").size(), 8u);
  EXPECT_EQ(CountLines(converted.out), 8u) << converted.out;
}

TEST_F(CliTest, SkipExistingResumesARun) {
  const fs::path a = Write("a.tif", TwoPageTiff());
  const fs::path b = Write("b.tif", SimpleTiff(5, 4));
  const fs::path c = Write("c.tif", TwoPageTiff());
  const fs::path out = dir_ / "out";
  const std::vector<std::string> args = {"convert", a, b, c, "-o", out, "--all", "--skip-existing"};
  ASSERT_EQ(Run(args).exitCode, 0);

  // The state an interrupted run leaves: a finished input (a), one never
  // started (b), and one cut off after its second page (c: the first page,
  // put in place last, is missing; its partial file is stale).
  std::ofstream(out / "a-1.png") << "kept";
  fs::remove(out / "b-1.png");
  fs::remove(out / "c-1.png");
  std::ofstream(out / ".c-1.part.png") << "stale";

  const CliRun resumed = Run(args);
  ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
  EXPECT_EQ(ReadText(out / "a-1.png"), "kept");
  EXPECT_EQ(ReadPng(out / "b-1.png").width, 5u);
  EXPECT_EQ(ReadPng(out / "c-1.png").width, 3u);
  EXPECT_EQ(ReadPng(out / "c-2.png").width, 4u);
  EXPECT_EQ(resumed.out.find("a.tif"), std::string::npos) << resumed.out;
  EXPECT_EQ(FilesIn(out), (std::vector<std::string>{"a-1.png", "a-2.png", "b-1.png", "c-1.png", "c-2.png"}));
}

// Runs the tool with standard error (and, when `stdoutToo`, standard
// output) on a pseudo-terminal; returns what the terminal showed.
bool RunOnTerminal(const std::vector<std::string>& args, bool stdoutToo, std::string* shown, int* exitCode) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(stdoutToo ? slave : null, 1);
    dup2(slave, 2);
    std::vector<char*> argv = {const_cast<char*>(RASTERIN_CLI_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(RASTERIN_CLI_PATH, argv.data());
    _exit(127);
  }
  close(slave);
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    shown->append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

TEST_F(CliTest, ProgressOnlyOnATerminal) {
  std::vector<std::string> args = {"info", "--jobs", "2"};
  for (const char* name : {"p0.tif", "p1.tif", "p2.tif"}) args.push_back(Write(name, SimpleTiff(4, 4)).string());

  const CliRun piped = Run(args);
  ASSERT_EQ(piped.exitCode, 0);
  EXPECT_EQ(piped.err, "");

  std::string shown;
  int exitCode = -1;
  if (!RunOnTerminal(args, false, &shown, &exitCode)) GTEST_SKIP() << "no pseudo-terminal available";
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(shown.find("/3 files"), std::string::npos) << shown;
  EXPECT_NE(shown.find("rasterin: 3 files, 3 pages in"), std::string::npos) << shown;

  // Image data is not written to a terminal.
  shown.clear();
  ASSERT_TRUE(RunOnTerminal({"convert", args[3], "-"}, true, &shown, &exitCode));
  EXPECT_EQ(exitCode, 2);
  EXPECT_NE(shown.find("not writing image data to a terminal"), std::string::npos) << shown;
}

}  // namespace
