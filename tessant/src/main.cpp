#include "Script.hpp"

int main(int argc, char** argv) {
  return TessantMain(argc, argv);
}
