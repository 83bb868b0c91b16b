#include "zaz_aradud_edera.h"

int main() { return run_agent(); }
