/* Declares eight functions from long to long; repeated prototypes are legal C, so no include guard
   is needed. */
long part1(long x);
long part2(long x);
long part3(long x);
long part4(long x);
long part5(long x);
long part6(long x);
long part7(long x);
long part8(long x);
