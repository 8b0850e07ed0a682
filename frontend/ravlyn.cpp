#include "ravlyn.h"

static ravlynGlobals g;

int main() { return connectToServer(&g) ? 0 : 1; }
