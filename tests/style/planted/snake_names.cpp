// A planted fault for check-conventions: a suite and a test named in snake case. Never compiled.
TEST(planted_suite, DoesNothing) {}
TEST(Planted, does_nothing) {}
