// Process entry of zub.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "version") {
    std::printf("zub %s\n", ZUB_VERSION);
    return 0;
  }
  std::fprintf(stderr, "zub: this build has only the `version` command\n");
  return 2;
}
