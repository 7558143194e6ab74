# The two latency distributions from `latency --out DIR`, as cumulative
# fractions on a log time axis. Call with -e "dir='DIR'; output='FILE.png'".
driver = dir.'/latency_driver_us.txt'
bare = dir.'/latency_bare_us.txt'
stats driver using 1 nooutput
nd = STATS_records
stats bare using 1 nooutput
nb = STATS_records

set terminal pngcairo size 800,450 font ",10"
set output output
set title "Loopback datagram to pose: driver against a bare receiver"
set xlabel "latency (microseconds, log scale)"
set ylabel "fraction of datagrams at or below"
set logscale x
set grid xtics mxtics ytics
set key bottom right
set yrange [0:1]
plot driver using 1:(($0 + 1) / nd) with lines lw 2 title "driver (sendto to the host's pose call)", \
     bare using 1:(($0 + 1) / nb) with lines lw 2 dt 2 title "bare receiver (sendto to recv's return)"
