# SPDX-License-Identifier: BSD-3-Clause
# Elapsed time of one APDU against the floor of the line, by APDU size.
# gnuplot -e "data='paced.tsv'; output='elapsed.png'" elapsed.gp
set terminal pngcairo size 1000,760 font ",11"
set output output
set datafile separator "\t"
set multiplot layout 2,1
set logscale xy
set xrange [4:10000]
set grid
set key top left
set ylabel "ms"
set title "Paced line, 9600 bit/s: elapsed time of one APDU and the line's floor"
pick(g, col) = (strcol(1) eq g) ? column(col) : NaN
plot data using (pick("T=1 IFSC 32", 2)):(pick("T=1 IFSC 32", 3)) with lines lw 2 lc rgb "#9ecae1" title "floor, IFSC 32", \
     data using (pick("T=1 IFSC 32", 2)):(pick("T=1 IFSC 32", 4)) with points pt 7 ps 1.2 lc rgb "#08519c" title "elapsed, IFSC 32", \
     data using (pick("T=1 IFSC 254", 2)):(pick("T=1 IFSC 254", 3)) with lines lw 2 lc rgb "#fdae6b" title "floor, IFSC 254", \
     data using (pick("T=1 IFSC 254", 2)):(pick("T=1 IFSC 254", 4)) with points pt 5 ps 1.2 lc rgb "#a63603" title "elapsed, IFSC 254"
unset logscale y
set ylabel "elapsed / floor"
set xlabel "command APDU bytes"
set title "Ratio (target at IFSC 254: at most 1.005 from 261 bytes, 1.02 for the shortest; IFSC 32: about 0.3 ms a block above the floor)"
set key top right
set yrange [0.999:*]
plot data using (pick("T=1 IFSC 32", 2)):(pick("T=1 IFSC 32", 5)) with linespoints pt 7 lc rgb "#08519c" title "IFSC 32", \
     data using (pick("T=1 IFSC 254", 2)):(pick("T=1 IFSC 254", 5)) with linespoints pt 5 lc rgb "#a63603" title "IFSC 254", \
     1.005 with lines dt 2 lc rgb "#555555" title "1.005"
unset multiplot
