// The scenario format: what it accepts, and a precise file:line reason for
// everything it refuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "default_scenario.h"
#include "scenario_parser.h"
#include "view_text.h"

namespace {

using lightsim::light_id;
using lightsim::parse_scenario;
using lightsim::step;

// Feeds one text that mixes a comment line, a blank line, tabs and runs of spaces, a trailing
// comment, each flash-word spelling (none, timed, hardware, a number, -1) and a status with inner
// blanks, then checks every parsed field.
TEST(ScenarioParser, ReadsEveryKindOfLine) {
  const auto r = parse_scenario(
      "# a comment line\n"
      "\n"
      "0       set backlight 0xFF808080\n"
      "0.25\tset notifications 0xff00ff00 timed   # trailing comment\n"
      "0.25    set battery 0x00ff0000 hardware\n"
      "1.5     set attention 0xffffffff 7\n"
      "1.5     set buttons 0x00000001 none\n"
      "2.125   status   Not charging  \n"
      "3       set notifications 0x0000ff00 -1\n"
      "10      end\n",
      "t.lsim");
  // On failure the parser's own file:line message is printed, so a regression shows why the text
  // was refused.
  ASSERT_TRUE(r.ok()) << r.error.message();
  const auto& s = r.value->steps;
  // Ten lines of text give seven steps: the comment line, the blank line and the end line produce
  // no step, and end only sets the length.
  ASSERT_EQ(s.size(), 7u);
  EXPECT_EQ(r.value->source, "t.lsim");
  // The end line at 10 s gives the length: 10 × 1000 = 10000 ms.
  EXPECT_EQ(r.value->length_ms, 10000);

  EXPECT_EQ(s[0].at_ms, 0);
  EXPECT_EQ(s[0].line, 3);
  EXPECT_EQ(s[0].light, light_id::backlight);
  EXPECT_EQ(s[0].color, 0xFF808080u);
  // With no flash word the mode is 0; below, "timed" gives 1, "hardware" gives 2 and a number is
  // kept as written.
  EXPECT_EQ(s[0].flash_mode, 0);
  // A tab works as a separator like spaces, and 0.25 s becomes 250 ms.
  EXPECT_EQ(s[1].at_ms, 250);
  EXPECT_EQ(s[1].light, light_id::notifications);
  EXPECT_EQ(s[1].flash_mode, 1);
  EXPECT_EQ(s[2].flash_mode, 2);
  EXPECT_EQ(s[3].light, light_id::attention);
  EXPECT_EQ(s[3].flash_mode, 7);
  // "none" is accepted after the colour; only the colour of that step is checked.
  EXPECT_EQ(s[4].color, 0x00000001u);
  // The run of blanks after the keyword and the two trailing blanks are dropped from the status
  // text.
  EXPECT_EQ(s[5].what, step::kind::status);
  // Times take up to three decimals: 2.125 s becomes 2125 ms, while 1.2345 is refused further
  // down.
  EXPECT_EQ(s[5].at_ms, 2125);
  EXPECT_EQ(s[5].status, "Not charging\n");  // inner blank kept, line feed added
  // A negative number is a valid numeric flash mode.
  EXPECT_EQ(s[6].flash_mode, -1);

  // describe rebuilds a step as one canonical line: single spaces, lowercase hex, no comment; a
  // "none" flash word is left out, and status text loses its added line feed.
  EXPECT_EQ(lightsim::describe(s[1]), "set notifications 0xff00ff00 timed");
  EXPECT_EQ(lightsim::describe(s[4]), "set buttons 0x00000001");
  EXPECT_EQ(lightsim::describe(s[5]), "status Not charging");
}

// With no end line the length is the last step's time plus default_tail_ms, here 4500 ms plus that
// tail.
TEST(ScenarioParser, WithoutEndRunsOnAfterTheLastStep) {
  const auto r = parse_scenario("4.5 status Full\n", "t");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->length_ms, 4500 + lightsim::default_tail_ms);
}

// One refused input, the line the error must name (0 when it belongs to the whole file), and a
// substring its reason must contain.
struct bad_case {
  const char* text;
  int line;
  const char* reason;  // a part of the reason that must be there
};

TEST(ScenarioParser, RefusesBadInputNamingFileLineAndReason) {
  const bad_case cases[] = {
      {"0 set backlight 0xff000000\n1 set Backlight 0xff000000\n", 2, "unknown light 'Backlight'"},
      {"0 set keyboard 0xff000000\n", 1, "unknown light 'keyboard' (lights: backlight, buttons"},
      {"0 set battery 0xff00ff\n", 1, "malformed colour '0xff00ff'"},
      {"0 set battery ff00ff0000\n", 1, "malformed colour 'ff00ff0000'"},
      {"0 set battery 0xff00fg00\n", 1, "'g' is not a hex digit"},
      {"0 set battery\n", 1, "needs a colour"},
      {"0 set\n", 1, "needs a light name"},
      {"0 set battery 0xff00ff00 blink\n", 1, "malformed flash mode 'blink'"},
      {"0 set battery 0xff00ff00 1x\n", 1, "malformed flash mode '1x'"},
      {"0 set battery 0xff00ff00 99999999999\n", 1, "malformed flash mode"},
      {"0 set battery 0xff00ff00 timed now\n", 1, "unexpected 'now'"},
      {"1.2.3 set battery 0xff00ff00\n", 1, "malformed time '1.2.3'"},
      {"-1 set battery 0xff00ff00\n", 1, "malformed time '-1'"},
      {"1.2345 set battery 0xff00ff00\n", 1, "malformed time '1.2345'"},
      {"1. set battery 0xff00ff00\n", 1, "malformed time '1.'"},
      {"soon set battery 0xff00ff00\n", 1, "malformed time 'soon'"},
      {"3601 set battery 0xff00ff00\n", 1, "beyond the limit of 3600 s"},
      {"\n2 status Full\n\n1.5 status Charging\n", 4, "earlier than 2 on line 2"},
      {"0 blink battery 0xff00ff00\n", 1, "unknown keyword 'blink' (keywords: set, status, end)"},
      {"0 battery 0xff00ff00\n", 1, "write 'set battery 0xAARRGGBB'"},
      {"0\n", 1, "needs a keyword"},
      {"0 status\n", 1, "needs a text"},
      {"0 status Full\n5 end\n6 status Charging\n", 3, "nothing may follow 'end' (line 2)"},
      {"0 status Full\n5 end now\n", 2, "unexpected 'now' after 'end'"},
      {"0 status 0123456789012345678901234567890123456789012345678901234567890123\n", 1,
       "status text is 64 bytes"},
      {"# only comments\n\n", 0, "nothing to play"},
  };
  for (const bad_case& c : cases) {
    // SCOPED_TRACE attaches the offending text to any failure, so the failing case can be told
    // apart in the loop.
    SCOPED_TRACE(c.text);
    const auto r = parse_scenario(c.text, "my.lsim");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.line, c.line);
    // Only a part of the reason is matched, so the wording around it can change without breaking
    // the test.
    EXPECT_NE(r.error.reason.find(c.reason), std::string::npos) << r.error.reason;
    // message() starts with "file:line: " for a line-bound error, for example "my.lsim:2: ", and
    // with "file: " when the line is 0.
    const std::string where = c.line > 0 ? "my.lsim:" + std::to_string(c.line) + ": " : "my.lsim: ";
    // rfind(where, 0) == 0 is a starts-with test.
    EXPECT_EQ(r.error.message().rfind(where, 0), 0u) << r.error.message();
  }
}

TEST(ScenarioParser, UnreadableFileIsAnError) {
  // load_scenario prefixes the path and appends the strerror text, here for ENOENT.
  const auto missing = lightsim::load_scenario("/nonexistent/dir/x.lsim");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error.message(),
            "/nonexistent/dir/x.lsim: cannot read the file: No such file or directory");
  // Reading a directory fails too, with the EISDIR text.
  const auto folder = lightsim::load_scenario("/");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error.message(), "/: cannot read the file: Is a directory");
}

// However long the word, the error is one short line.
TEST(ScenarioParser, ErrorsQuoteAtMost40BytesOfARefusedWord) {
  const std::string forty(40, 'k');
  EXPECT_EQ(lightsim::quoted(forty), "'" + forty + "'");
  // One byte past the cap: 40 bytes are kept, followed by "..." and the full length, 41.
  EXPECT_EQ(lightsim::quoted(forty + "k"), "'" + forty + "...' (41 bytes)");
  // Cut before a character, not inside it; control bytes shown, not sent.
  EXPECT_EQ(lightsim::quoted(std::string(39, 'k') + "\xc3\xa9z"), "'" + std::string(39, 'k') + "...' (42 bytes)");
  // ESC and CR appear as lowercase \x escapes, while printable bytes such as '[' stay as they are.
  EXPECT_EQ(lightsim::quoted("a\x1b[2Jb\r"), "'a\\x1b[2Jb\\x0d'");

  // Each text puts a 1 MiB word in a different place: light name, time, colour digits and keyword;
  // the last one makes the second line's time a mebibyte of zeros followed by a 1.
  const std::string huge(1 << 20, 'k');
  const std::string zeros(1 << 20, '0');
  for (const std::string& text : {"0 set " + huge + " 0xff000000\n", huge + " set buttons 0xff000000\n",
                                   "0 set buttons 0x" + huge + "\n", "0 " + huge + "\n",
                                   "2 status Full\n" + zeros + "1 status Full\n"}) {
    const auto r = parse_scenario(text, "t.lsim");
    ASSERT_FALSE(r.ok());
    // The message stays under 200 bytes whatever the input size, and on failure only its first 300
    // bytes are printed.
    EXPECT_LT(r.error.message().size(), 200u) << r.error.message().substr(0, 300);
    EXPECT_NE(r.error.message().find(" bytes)"), std::string::npos) << r.error.message();
  }
}

// A file over the limit is refused from its size, or, when it tells none (a
// pipe), after one byte past the limit: the writer finds the rest unread.
TEST(ScenarioParser, FilesOverOneMebibyteAreRefusedBeforeBeingReadWhole) {
  // mkdtemp rewrites the XXXXXX in place and creates the directory, so the template must be a
  // writable array.
  char dir[] = "/tmp/lightsim-limit-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/s.lsim";
  const std::string step = "0 set buttons 0xffffffff\n";
  // The sizes add up to exactly max_scenario_bytes: step.size() + (max − step.size() − 1) '#'
  // bytes + 1 line feed; the '#' line is a comment.
  std::ofstream(path) << step << std::string(lightsim::max_scenario_bytes - step.size() - 1, '#') << "\n";
  // A file exactly at the limit is accepted.
  EXPECT_TRUE(lightsim::load_scenario(path).ok()) << lightsim::load_scenario(path).error.message();
  // Appending one line feed makes the file max + 1 bytes, the 1048577 in the message.
  std::ofstream(path, std::ios::app) << "\n";
  const auto over = lightsim::load_scenario(path);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error.message(), path + ": the file is 1048577 bytes; a scenario file may have at most "
                                         "1048576 bytes (1 MiB)");

  const std::string fifo = std::string(dir) + "/pipe";
  // A FIFO reports no size, so the loader has to count bytes as it reads.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // SIGPIPE is ignored, so a write after the reader has closed fails with EPIPE instead of killing
  // the test process.
  signal(SIGPIPE, SIG_IGN);
  int write_errno = 0;
  // The writer pushes up to 64 chunks of 64 KiB and stops at the first failed write.
  std::thread writer([&] {
    std::ofstream out(fifo);
    const std::string chunk(1 << 16, '#');
    for (int i = 0; i < 64 && out; ++i) out << chunk << std::flush;  // 4 MiB if all were read
    // ofstream does not expose errno, so a stream that has failed is recorded as EPIPE.
    write_errno = out ? 0 : EPIPE;
  });
  // Opening a FIFO blocks until both ends are open, so this call and the writer thread meet here.
  const auto piped = lightsim::load_scenario(fifo);
  writer.join();
  ASSERT_FALSE(piped.ok());
  EXPECT_NE(piped.error.message().find("goes on past 1048576 bytes"), std::string::npos) << piped.error.message();
  // EPIPE shows the loader closed the pipe after passing the limit, instead of draining all 4 MiB.
  EXPECT_EQ(write_errno, EPIPE) << "the whole pipe was read";
  // Removes the temporary directory along with the file and the FIFO.
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

TEST(ScenarioParser, DefaultScenarioCoversAllFiveLightsInAbout25Seconds) {
  const auto r = parse_scenario(lightsim::default_scenario_text(), lightsim::default_scenario_name);
  ASSERT_TRUE(r.ok()) << r.error.message();
  // A 20 to 30 s window around the intended length.
  EXPECT_GE(r.value->length_ms, 20000);
  EXPECT_LE(r.value->length_ms, 30000);
  std::set<light_id> lights;
  std::set<std::string> statuses;
  bool blinking_notification = false;
  for (const step& s : r.value->steps) {
    // Status steps carry no light, so they are kept out of the light set.
    if (s.what == step::kind::status) {
      statuses.insert(s.status);
      continue;
    }
    lights.insert(s.light);
    // At least one notifications step must use flash mode 1, the "timed" mode.
    blinking_notification |= s.light == light_id::notifications && s.flash_mode == 1;
  }
  EXPECT_EQ(lights.size(), 5u);
  EXPECT_TRUE(blinking_notification);
  EXPECT_EQ(statuses, (std::set<std::string>{"Charging\n", "Full\n"}));  // lengths 9 and 5
}

}  // namespace
