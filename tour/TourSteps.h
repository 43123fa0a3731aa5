// The tour's steps: every window of the client once, as a person uses it.
#pragma once

#include "tour/TourDriver.h"

// Runs on the person's thread; fails the tour (TTourDriver::Fail) at the
// first step that does not show what it should.
void RunTourSteps(TTourDriver& t);
