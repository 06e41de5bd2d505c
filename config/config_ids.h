/* Control identifiers of the "CONFIG" dialog template. Plain preprocessor
   definitions only: resources/lumareel.rc includes this header too, through
   windres, which compiles it for both builds. */
#ifndef LUMAREEL_CONFIG_IDS_H
#define LUMAREEL_CONFIG_IDS_H

#define IDC_REPEAT 100     /* edit box: the loop count, 0 for endless */
#define IDC_STRAIGHTEN 101 /* automatic check box: undo premultiplied alpha */

#endif
