#include "lot/lot_limits.h"
