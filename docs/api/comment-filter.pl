#!/usr/bin/perl
# SPDX-License-Identifier: Apache-2.0
# Doxygen input filter: the headers are commented with plain // comments; this turns them
# into documentation as they are meant, without changing the headers.
#   - the licence line becomes \file, so the header's first comment describes the file;
#   - a comment block right above a declaration documents that declaration;
#   - a comment at the end of a declaration's line documents it (///<);
#   - a comment followed by a blank line stays a plain comment.
# Line numbers are kept, so Doxygen's messages point at the real lines.
use strict;
use warnings;

my @lines = <>;
my $n = scalar @lines;
my $seen_file_comment = 0;

for (my $i = 0; $i < $n; ++$i) {
    my $line = $lines[$i];
    if ($line =~ m{^\s*//\s*SPDX-License-Identifier:}) {
        print "/// \\file\n";
        next;
    }
    if ($line =~ m{^(\s*)//(?!/)(.*)$}) {
        # A block of // lines: find where it ends and what follows it.
        my $start = $i;
        my $end = $i;
        ++$end while $end + 1 < $n && $lines[$end + 1] =~ m{^\s*//(?!/)};
        my $next = $end + 1 < $n ? $lines[$end + 1] : "";
        my $prefix;
        if (!$seen_file_comment && $next =~ m{^\s*#\s*pragma\s+once}) {
            $seen_file_comment = 1;
            $prefix = "///";
            for my $j ($start .. $end) {
                (my $text = $lines[$j]) =~ s{^(\s*)//}{$1$prefix};
                print $text;
            }
            $i = $end;
            next;
        }
        $prefix = ($next =~ m/^\s*$/ || $next =~ m/^\s*[#}]/) ? "//" : "///";
        for my $j ($start .. $end) {
            (my $text = $lines[$j]) =~ s{^(\s*)//}{$1$prefix};
            print $text;
        }
        $i = $end;
        next;
    }
    # A trailing comment after a declaration on the same line.
    if ($line =~ m{^(\s*[^\s/].*?;)\s*//(?!/)\s?(.*)$}) {
        print "$1 ///< $2\n";
        next;
    }
    print $line;
}
