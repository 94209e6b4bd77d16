#pragma once

namespace velmora {

// The whole engine program: chooses the process mode and runs it to the end.
int engineMain(int argc, char** argv);

}  // namespace velmora
