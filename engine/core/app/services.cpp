#include "core/app/services.hpp"
