#include "vellix/vellix.h"

int main() { return 0; }
