// The system's expat is built with DTD support; this makes its header declare
// what comes with it (parameter entities and the entity-expansion bounds).
// Internal to teskconf: include this instead of <expat.h>.
#pragma once

#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>
