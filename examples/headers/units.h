/* Units of length: everything is measured in millimetres. */
#ifndef UNITS_H
#define UNITS_H

#define MM_PER_CM 10.0

double centimetres(double millimetres);

#endif
