#include "ravlyn.h"

int main() { return 1; }
