/* Declares the functions that unit1.c to unit8.c define and main.c calls, so both sides are
   checked against one prototype. */
long unit1(long x);
long unit2(long x);
long unit3(long x);
long unit4(long x);
long unit5(long x);
long unit6(long x);
long unit7(long x);
long unit8(long x);
