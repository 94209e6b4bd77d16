#include "bundle/packaged_files.hpp"
#include "lib/startup.hpp"

int main(int argc, char** argv) { return velmora::desktop::run(argc, argv, velmora::desktop::packagedTable()); }
