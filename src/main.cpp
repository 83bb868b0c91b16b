#include "zaz_aradud_edera.h"

int main() { return agent::run_agent(); }
