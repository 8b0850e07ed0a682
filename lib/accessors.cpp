#include "ravlyn.h"
