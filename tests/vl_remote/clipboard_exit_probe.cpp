// A program that puts the text of a file on the clipboard and exits at once:
// the text must reach a clipboard manager on the way out.
#include <fstream>
#include <iterator>
#include <string>

#include "vl_remote/clipboard.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto clip = vl_remote::clipboard::platform();
  if (!clip || !clip->set_text(text)) return 1;
  return 0;
}
