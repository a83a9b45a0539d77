// A global whose initial value is computed at run time, which only a constructor table would run.
int planted_source();
int planted_value = planted_source();
