// Labels files as restorecon labels them from a file_contexts file, for the
// kernel stage's machine, which has no SELinux tools: each path takes the
// context of the last line whose regular expression matches the whole path
// (and whose file type, if the line gives one, is the file's).
//
//   file_label FILE_CONTEXTS PATH...
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct context_line {
  std::regex pattern;
  std::string type;  // "" for any, else "--" (file), "-d" (folder), ...
  std::string context;
};

bool read_context_lines(const char* path, std::vector<context_line>* lines) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string pattern, second, third;
    if (!(words >> pattern) || pattern[0] == '#') continue;
    words >> second >> third;
    context_line s{std::regex("^(" + pattern + ")$", std::regex::extended), third.empty() ? "" : second,
           third.empty() ? second : third};
    lines->push_back(s);
  }
  return true;
}

std::string type_of(mode_t mode) {
  if (S_ISREG(mode)) return "--";
  if (S_ISDIR(mode)) return "-d";
  if (S_ISLNK(mode)) return "-l";
  if (S_ISCHR(mode)) return "-c";
  if (S_ISBLK(mode)) return "-b";
  if (S_ISSOCK(mode)) return "-s";
  return "-p";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<context_line> lines;
  if (argc < 3 || !read_context_lines(argv[1], &lines)) {
    std::fprintf(stderr, "usage: file_label FILE_CONTEXTS PATH...\n");
    return 2;
  }
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    struct stat st {};
    if (lstat(argv[i], &st) != 0) {
      std::perror(argv[i]);
      status = 1;
      continue;
    }
    const context_line* chosen = nullptr;
    for (const context_line& s : lines) {
      if ((s.type.empty() || s.type == type_of(st.st_mode)) && std::regex_match(argv[i], s.pattern)) chosen = &s;
    }
    if (chosen == nullptr) {
      std::fprintf(stderr, "file_label: no line of %s matches %s\n", argv[1], argv[i]);
      status = 1;
      continue;
    }
    if (lsetxattr(argv[i], "security.selinux", chosen->context.c_str(), chosen->context.size() + 1, 0) != 0) {
      std::perror(("file_label: " + std::string(argv[i]) + " " + chosen->context).c_str());
      status = 1;
      continue;
    }
    std::printf("file_label: %s %s\n", argv[i], chosen->context.c_str());
  }
  return status;
}
