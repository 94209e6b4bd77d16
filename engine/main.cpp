#include <malloc.h>

#include "app/engine_main.hpp"

int main(int argc, char** argv) {
  // Large answers (lists of tens of thousands of threads) are allocated and freed whole. With a
  // fixed threshold they always come from their own mapping and go back to the system when
  // freed; the allocator's sliding threshold would otherwise keep them in the heap for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return velmora::engineMain(argc, argv);
}
