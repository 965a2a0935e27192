// A stand-in for an offered program in the update's tests: a real program of
// this machine, so that its header passes the update's check, which runs the
// shell script appended to its own file after the line "#stand-in script".
// The script runs in this process ($$ is the program's pid), with the path
// it was started by as $0 and its arguments, as a script started directly
// would.

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // Read in one piece: a byte at a time takes a third of a second under the
  // sanitizers, at every start.
  std::ifstream self("/proc/self/exe", std::ios::binary | std::ios::ate);
  std::string bytes(size_t(std::max<std::streamoff>(self.tellg(), 0)), '\0');
  self.seekg(0);
  self.read(bytes.data(), std::streamsize(bytes.size()));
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
