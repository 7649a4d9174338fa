#include "core/helper_error.h"
