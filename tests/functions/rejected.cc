// A test function whose handler is not callable: the adapter rejects it,
// yet the server starts and answers Ping.
#include <string>

#include "cloudfunction/entry.h"

int main() { cloudfunction::Start(std::string("not a function")); }
