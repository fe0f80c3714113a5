// A reader of our archives written against Go's archive/zip: prints each entry as that
// package reads it, its name, a tab and its modification time in whole seconds since
// 1970-01-01 UTC. Run as `go run ziptimes.go ARCHIVE`.
package main

import (
	"archive/zip"
	"fmt"
	"os"
)

func main() {
	r, err := zip.OpenReader(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer r.Close()
	for _, f := range r.File {
		fmt.Printf("%s\t%d\n", f.Name, f.Modified.Unix())
	}
}
