#include "core/app/engine_main.hpp"

int main(int argc, char** argv) { return velmora::engineMain(argc, argv); }
