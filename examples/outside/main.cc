// The order function's program. StartChecked refuses to compile a handler
// of a shape that Start would only reject at run time.
#include "cloudfunction/checked.h"
#include "order.h"

int main() { cloudfunction::StartChecked(price); }
