/*
 * Hands the arguments and packaged table to run, returning its exit status.
 */
#include "app/startup.hpp"
#include "bundle/packaged_files.hpp"

int main(int argc, char** argv) { return velmora::desktop::run(argc, argv, velmora::desktop::packagedTable()); }
