#include "stats/sampler.h"
