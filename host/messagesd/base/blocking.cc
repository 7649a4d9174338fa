#include "base/blocking.h"
