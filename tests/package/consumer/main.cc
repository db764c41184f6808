// The visit counter's program.
#include "cloudfunction/entry.h"
#include "visits.h"

int main() { cloudfunction::Start(countVisit); }
