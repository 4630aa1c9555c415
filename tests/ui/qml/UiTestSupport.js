.pragma library

// The first item of that name in the visual tree, or null.
function findNamed(item, name) {
    if (!item) {
        return null
    }
    if (item.objectName === name) {
        return item
    }
    const children = item.children
    for (let i = 0; i < children.length; ++i) {
        const found = findNamed(children[i], name)
        if (found) {
            return found
        }
    }
    return null
}
