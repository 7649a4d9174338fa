#include "base/helper_error.h"
