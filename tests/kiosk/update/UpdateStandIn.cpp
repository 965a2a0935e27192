// A stand-in for an offered program in the update's tests: a real program of
// this machine, so that its header passes the update's check, which runs the
// shell script appended to its own file after the line "#stand-in script".
// The script runs in this process ($$ is the program's pid), with the path
// it was started by as $0 and its arguments, as a script started directly
// would.

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(self), std::istreambuf_iterator<char>()};
  // The last one: the program's own copy of the mark comes before it.
  const std::string mark = "\n#stand-in script\n";
  const size_t at = bytes.rfind(mark);
  if (at == std::string::npos) return 125;
  std::string script = bytes.substr(at + mark.size());
  std::vector<char*> args{const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), argv[0]};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv("/bin/sh", args.data());
  return 126;
}
