// The greeting function's program: hands hello to the runtime, which serves
// the host for the rest of the process.
#include "cloudfunction/entry.h"
#include "greeter.h"

int main() { cloudfunction::Start(hello); }
