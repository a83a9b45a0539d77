// A planted fault for check-conventions: a suite parameterised over a record that has no PrintTo. Never compiled.
struct planted_case {
    const char* name;
};
class PlantedSuite : public ::testing::TestWithParam<planted_case> {};
